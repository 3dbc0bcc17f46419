#include "lastread.h"
