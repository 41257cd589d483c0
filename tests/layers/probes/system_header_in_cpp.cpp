// A library of this machine that the phone does not have, in a source file.
#include <sqlite3.h>
