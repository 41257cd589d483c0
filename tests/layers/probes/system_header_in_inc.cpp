// The same, in an included fragment.
#include "SqliteInclude.inc"
