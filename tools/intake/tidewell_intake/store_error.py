"""Failures of the index itself (the database or server), as opposed to one archive's: these end
the run instead of skipping the archive at hand."""
from .errors import IntakeError


class StoreError(IntakeError):
    pass
