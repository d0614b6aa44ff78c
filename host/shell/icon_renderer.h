// The process-wide shell object: the object behind "Velmora.Software.OSShell" and the one
// native code calls for shell operations. Built on first use, destroyed at exit.
#pragma once

#include "shell/shell_util.h"

class CIconRenderer : public ShellUtil {
  public:
    static CIconRenderer* GetInstance();

  private:
    CIconRenderer() = default;
};
