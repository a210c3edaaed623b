#include "recognition/PromptInstall.h"

namespace orv {

void HandlePromptCommandLine(int, char**) {}

}  // namespace orv
