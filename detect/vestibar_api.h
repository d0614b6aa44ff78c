// Export marker of the detection library's public interface. The library is built with hidden
// visibility, so only what carries this marker leaves Vestibar.dll.
#pragma once

#define VESTIBAR_API __attribute__((visibility("default")))
