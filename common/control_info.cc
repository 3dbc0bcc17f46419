// Control information: the kludges of a message as one ^A-separated string.
#include "msgapi.h"

char* KludgeFind(const char*, const char*) { return nullptr; }
void KludgeRemove(char*, const char*) {}
char* ControlBuild(const char*, const char**, int*) { return nullptr; }
char* ControlExpand(const char*) { return nullptr; }
