// The same, in a header of another extension.
#include "SqliteInclude.hpp"
