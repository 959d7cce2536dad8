// wav-convert write16k|plain <in.f32> <out>
// Reads raw 32-bit floats and writes them with WAVWriter::write16k, or writes
// a prepared buffer of the same file size with one plain write. Prints the
// nanoseconds the write itself took.
#include <tavelo/Audio/WAVWriter.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "PlainWrite.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "write16k") != 0 && std::strcmp(argv[1], "plain") != 0)) {
    std::fprintf(stderr, "usage: wav-convert write16k|plain <in.f32> <out>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)))) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }

  const bool ours = std::strcmp(argv[1], "write16k") == 0;
  std::vector<unsigned char> prepared;
  if (!ours) prepared.assign(44 + 2 * samples.size(), 0x5A);
  const auto start = std::chrono::steady_clock::now();
  if (ours) {
    tavelo::WAVWriter::write16k(samples, argv[3]);
  } else if (!plainWrite(argv[3], prepared.data(), prepared.size())) {
    return 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return 0;
}
