// Unpredictable identifiers: bytes from the kernel's cryptographic random source (getrandom).
// Thread-safe.
#pragma once
#include <cstddef>
#include <string>

// Fills `out` with `len` random bytes. Waits for the kernel's pool only at early boot.
void SipRandomBytes(void* out, size_t len);
// `bytes` random bytes as lower-case hexadecimal text (2 * bytes characters).
std::string SipRandomHex(size_t bytes);
