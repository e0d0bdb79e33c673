#pragma once
// The deployment's optional settings file "commonsetting.dat" in the current directory.

// False exactly when commonsetting.dat loads as a whole and its "NoFileWriting" value is
// "true" (any case): the program must then leave no files of its own on the machine.
// The file is read afresh on every call.
[[nodiscard]] bool IsFileWritingAllowed();
