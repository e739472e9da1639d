// Build step: measures the fastest real FFT algorithm of every size the
// analyzers may ask for and writes what was learnt as a C++ string literal.
// The analyzers plan from it without timing anything, so the algorithm,
// and with it every result bit, is the same in every run of one build.
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  for (int n = 2; n <= 4096; n *= 2) {
    float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    if (!plan) {
      std::fprintf(stderr, "could not plan size %d\n", n);
      return 1;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
  char* wisdom = fftwf_export_wisdom_to_string();
  std::FILE* f = std::fopen(argv[1], "w");
  if (!wisdom || !f) return 1;
  std::fprintf(f,
               "// Made at build time by tools/build/fft_wisdom.cpp.\n"
               "R\"zarbo_wisdom(%s)zarbo_wisdom\"\n",
               wisdom);
  std::free(wisdom);
  fftwf_cleanup();  // leaves nothing for a leak checker to report
  return std::fclose(f) == 0 ? 0 : 1;
}
