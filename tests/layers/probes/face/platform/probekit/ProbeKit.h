#pragma once
// A face that gives away what it is built on.
#include <sqlite3.h>
