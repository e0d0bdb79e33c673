"""The one error type of the intake tool: its text says what is wrong and with what."""


class IntakeError(Exception):
    pass
