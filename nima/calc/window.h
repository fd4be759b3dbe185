// The Reduro calculator window and the key-code viewer.
#pragma once

#include <cstdint>

namespace nima::calc {

extern std::int16_t calc_opened;   // reset by the pop-up at each opening

void Calc_Window();
void Key_Viewer();

}  // namespace nima::calc
