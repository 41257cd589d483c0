// The same, named by a macro.
#define LIBRARY_HEADER <sqlite3.h>
#include LIBRARY_HEADER
