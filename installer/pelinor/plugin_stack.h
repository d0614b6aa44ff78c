// The installer's string stack as its plug-ins see it: a singly linked list of GlobalAlloc
// blocks, each a link followed by ANSI text of at most the installer's string size. The
// parameters of the current call are kept in process globals; the installer calls its
// plug-ins on one thread.
#pragma once

#include "platform/win32.h"

struct PluginStackEntry {
    PluginStackEntry* next;
    char text[1];  // string-size bytes in the allocated block
};

// Remembers the installer's parameters of the current call.
void PluginBegin(int stringSize, char* variables, PluginStackEntry** stackTop);
// The installer's string size of the current call.
int PluginStringSize();

// Copies the top entry's text (cut to string size - 1 characters) into `buffer` of string-size
// bytes and frees the entry. 1 when the stack is empty (buffer untouched), else 0.
int PluginPopString(char* buffer);
// Pushes the text of a number ("%d"); nothing when the installer gave no stack.
void PluginPushInt(int value);
// Pushes a text, cut to string size - 1 characters; nothing when the installer gave no stack.
void PluginPushString(const char* text);
