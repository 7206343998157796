/*
 * threshold_watch: the first board sampling AN1 at 10 kHz, read with a
 * 1 ms latency target; every conversion whose code rises through LEVEL is
 * printed with its index and its age, and at the end what was read and what
 * the board dropped.
 *
 *   threshold_watch [LEVEL_CODE [SECONDS]]      (defaults 0 and 5)
 *
 * The age needs no clock of the board's: the status record that comes back
 * with each read says how many conversions the converter has made, so a
 * conversion's distance from the newest one, over the rate, is its age.
 * Run it with KAVRIX_LOG set but empty: each waiting read would otherwise
 * write two log lines.
 */
#include <KavrixIO.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define PERIOD_US 100u            /* 10 kHz */
#define LATENCY_US 1000u          /* 1 ms */
#define CONVERSION_BYTES 16u

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const long level = argc > 1 ? strtol(argv[1], NULL, 0) : 0;
  const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
  if (level < -32768 || level > 32767 || seconds <= 0.0) {
    fprintf(stderr, "usage: threshold_watch [LEVEL_CODE (-32768..32767) [SECONDS]]\n");
    return 2;
  }
  const uint8_t board = Kavrix_OpenDevice();
  if (board == KAVRIX_NO_DEVICE) {
    fprintf(stderr, "threshold_watch: no board to open\n");
    return 1;
  }
  ADCConfig config = {0};
  ADC_SET(&config, SAMPLEMODE, 1); /* periodic */
  config.SamplePeriod = PERIOD_US;
  if (!Kavrix_ADCSetConfig(board, &config) || !Kavrix_InitFIFO(board) || !Kavrix_ADCStart(board)) {
    fprintf(stderr, "threshold_watch: the board did not start\n");
    Kavrix_CloseDevice(board);
    return 1;
  }

  /* Wait for a latency's worth of conversions, at most the latency. */
  const uint32_t minBytes = LATENCY_US / PERIOD_US * CONVERSION_BYTES;
  static uint8_t buffer[4096 * CONVERSION_BYTES];
  uint64_t expected = 0, read = 0, crossings = 0;
  int16_t previous = 0;
  int havePrevious = 0, ok = 1;
  const double end = now_s() + seconds;
  while (ok && now_s() < end) {
    uint32_t got = 0;
    uint64_t first = 0;
    KavrixFIFOStatus status;
    if (!Kavrix_ReadFIFORunWait(board, buffer, sizeof buffer, minBytes, LATENCY_US / 1000u, &got, &first, &status)) {
      fprintf(stderr, "threshold_watch: the read failed (board gone?)\n");
      ok = 0;
      break;
    }
    if (first != expected) havePrevious = 0; /* a hole: no crossing across it */
    for (uint32_t k = 0; k < got / CONVERSION_BYTES; ++k) {
      const uint8_t* c = buffer + k * CONVERSION_BYTES;
      const int16_t code = (int16_t)(uint16_t)(c[0] | c[1] << 8); /* AN1 */
      if (havePrevious && previous < level && code >= level) {
        const uint64_t index = first + k;
        const double ageMs = (double)(status.Produced - 1 - index) * PERIOD_US / 1000.0;
        printf("index %llu code %d age %.3f ms\n", (unsigned long long)index, code, ageMs);
        ++crossings;
      }
      previous = code;
      havePrevious = 1;
    }
    read += got / CONVERSION_BYTES;
    expected = first + got / CONVERSION_BYTES;
  }
  KavrixFIFOStatus last = {0};
  Kavrix_ADCStop(board);
  Kavrix_GetFIFOStatus(board, &last);
  Kavrix_CloseDevice(board);
  printf("read %llu lost %llu crossings %llu\n", (unsigned long long)read, (unsigned long long)last.Dropped,
         (unsigned long long)crossings);
  return ok ? 0 : 1;
}
