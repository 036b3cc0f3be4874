// Count of live CameraAccess objects, for DllCanUnloadNow.
#pragma once

namespace ubix {
void serverObjectCreated();
void serverObjectDestroyed();
}  // namespace ubix
