#include "shell/icon_renderer.h"

CIconRenderer* CIconRenderer::GetInstance() {
    static CIconRenderer instance;
    return &instance;
}
