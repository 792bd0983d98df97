// A prompt on Windows: the answer is read as it is typed, shown, and without a prompt.
#include "hub/hiddenprompt.h"

struct HiddenPrompt::Terminal {};

HiddenPrompt::HiddenPrompt(const std::string&) {}

HiddenPrompt::~HiddenPrompt() = default;
