/*
 * Keeps the current plug-in call's string size, variables and stack pointer in file globals set by
 * PluginBegin, which the other functions read, so PluginBegin must run first in each call. A pop
 * copies out and frees the top GlobalAlloc block; a push allocates a link plus string-size bytes
 * and puts the block on top.
 */
#include "installer/pelinor/plugin_stack.h"

#include <cstddef>

namespace {

int g_stringSize = 0;
char* g_variables = nullptr;  // kept as the installer hands it; not used
PluginStackEntry** g_stackTop = nullptr;

}  // namespace

void PluginBegin(int stringSize, char* variables, PluginStackEntry** stackTop) {
    g_stringSize = stringSize;
    g_variables = variables;
    g_stackTop = stackTop;
}

int PluginStringSize() {
    return g_stringSize;
}

int PluginPopString(char* buffer) {
    if (g_stackTop == nullptr || *g_stackTop == nullptr) {
        return 1;
    }
    PluginStackEntry* top = *g_stackTop;
    // lstrcpynA copies at most g_stringSize - 1 characters and always writes a terminating null.
    lstrcpynA(buffer, top->text, g_stringSize);
    *g_stackTop = top->next;
    GlobalFree(top);
    return 0;
}

void PluginPushString(const char* text) {
    if (g_stackTop == nullptr || g_stringSize <= 0) {
        return;
    }
    auto* entry = static_cast<PluginStackEntry*>(
        GlobalAlloc(GPTR, offsetof(PluginStackEntry, text) + static_cast<SIZE_T>(g_stringSize)));
    if (entry == nullptr) {
        return;
    }
    lstrcpynA(entry->text, text, g_stringSize);
    entry->next = *g_stackTop;
    *g_stackTop = entry;
}

void PluginPushInt(int value) {
    char text[1024] = {};
    wsprintfA(text, "%d", value);
    PluginPushString(text);
}
