/* The QEMU guest's disk tool: writes or reads the first MIB MiB of a block device with O_DIRECT,
 * in 1 MiB requests, and prints one line with the bytes moved, the seconds spent in the system
 * calls, the rate and a checksum of the data. The written data is a pseudo-random stream of the
 * seed given, so that a read can be checked against a checksum printed by an earlier write.
 *
 *   odirect write DEVICE MIB SEED
 *   odirect read DEVICE MIB
 *
 * Built static on the host (tests/qemu/run.sh) for the guest, which has no C library of its own.
 * Prints "odirect: OP bytes=N seconds=S mb_s=R sum=HEX"; exits non-zero on any error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kChunk = 1 << 20 };

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* An order-sensitive 64-bit checksum over whole words (FNV-1a style). */
static uint64_t Mix(uint64_t sum, const uint64_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) sum = (sum ^ words[i]) * 0x100000001b3ULL;
  return sum;
}

static void Fill(uint64_t* words, size_t count, uint64_t* state) {
  uint64_t x = *state;
  for (size_t i = 0; i < count; ++i) {  // xorshift64*
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    words[i] = x * 0x2545f4914f6cdd1dULL;
  }
  *state = x;
}

int main(int argc, char** argv) {
  int writing = argc == 5 && strcmp(argv[1], "write") == 0;
  if (!writing && !(argc == 4 && strcmp(argv[1], "read") == 0)) {
    fprintf(stderr, "usage: odirect write DEVICE MIB SEED | odirect read DEVICE MIB\n");
    return 2;
  }
  long mib = strtol(argv[3], NULL, 10);
  if (mib <= 0) {
    fprintf(stderr, "odirect: MIB must be a positive count, not %s\n", argv[3]);
    return 2;
  }
  uint64_t state = writing ? strtoull(argv[4], NULL, 10) * 0x9e3779b97f4a7c15ULL + 1 : 0;
  int fd = open(argv[2], (writing ? O_WRONLY : O_RDONLY) | O_DIRECT);
  if (fd < 0) {
    fprintf(stderr, "odirect: open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  void* buffer = NULL;
  if (posix_memalign(&buffer, 4096, kChunk) != 0) return 1;
  uint64_t* words = buffer;
  size_t count = kChunk / sizeof(uint64_t);
  uint64_t sum = 0xcbf29ce484222325ULL;
  double spent = 0;
  for (long i = 0; i < mib; ++i) {
    if (writing) Fill(words, count, &state);
    double start = Now();
    ssize_t n = writing ? pwrite(fd, buffer, kChunk, (off_t)i * kChunk)
                        : pread(fd, buffer, kChunk, (off_t)i * kChunk);
    spent += Now() - start;
    if (n != kChunk) {
      fprintf(stderr, "odirect: %s at MiB %ld: %s\n", argv[1], i,
              n < 0 ? strerror(errno) : "short");
      return 1;
    }
    sum = Mix(sum, words, count);
  }
  double start = Now();
  if (writing && fdatasync(fd) != 0) {
    fprintf(stderr, "odirect: fdatasync: %s\n", strerror(errno));
    return 1;
  }
  spent += Now() - start;
  close(fd);
  double bytes = (double)mib * kChunk;
  printf("odirect: %s bytes=%.0f seconds=%.3f mb_s=%.1f sum=%016" PRIx64 "\n", argv[1], bytes,
         spent, bytes / 1e6 / spent, sum);
  return 0;
}
