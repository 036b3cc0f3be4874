// ITU-T G.711 A-law and mu-law, table driven.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orv::media {

uint8_t linearToAlaw(int16_t pcm);
uint8_t linearToUlaw(int16_t pcm);
int16_t alawToLinear(uint8_t code);
int16_t ulawToLinear(uint8_t code);

// Block forms: n samples in, n codes out (and back).
void alawEncode(const int16_t* pcm, size_t n, uint8_t* out);
void ulawEncode(const int16_t* pcm, size_t n, uint8_t* out);
void alawDecode(const uint8_t* in, size_t n, int16_t* pcm);
void ulawDecode(const uint8_t* in, size_t n, int16_t* pcm);

}  // namespace orv::media
