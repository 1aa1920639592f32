/* libmodbus's synchronous client in a plain C loop, for the register round-trip benchmark.
 *
 * Usage: libmodbus_client PORT BAUD SLAVE_ID ADDRESS WORD...
 * Reads blocks on demand: each line "READS WARMUP" on stdin opens PORT, reads the input
 * registers ADDRESS.. (as many as WORDs given) WARMUP times untimed and READS times timed, each
 * read checked against the WORDs, closes the port, and writes one line: "ok" and the READS
 * latencies in nanoseconds, or "error" and the reason. Ends at end of input.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MAX_WORDS = 125 };

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static const char *read_once(modbus_t *bus, int address, const uint16_t *expected, int count) {
    uint16_t words[MAX_WORDS];
    if (modbus_read_input_registers(bus, address, count, words) != count)
        return modbus_strerror(errno);
    if (memcmp(words, expected, sizeof(uint16_t) * (size_t)count) != 0)
        return "registers differ from the expected words";
    return NULL;
}

static void run_block(const char *port, int baud, int slave, int address, const uint16_t *expected,
                      int count, long reads, long warmup) {
    modbus_t *bus = modbus_new_rtu(port, baud, 'N', 8, 1);
    if (bus == NULL) {
        printf("error modbus_new_rtu: %s\n", modbus_strerror(errno));
        return;
    }
    modbus_set_slave(bus, slave);
    modbus_set_response_timeout(bus, 1, 0);
    if (modbus_connect(bus) != 0) {
        printf("error modbus_connect: %s\n", modbus_strerror(errno));
        modbus_free(bus);
        return;
    }
    int64_t *samples = malloc(sizeof(int64_t) * (size_t)(reads > 0 ? reads : 1));
    const char *failure = NULL;
    for (long i = 0; i < warmup && failure == NULL; ++i)
        failure = read_once(bus, address, expected, count);
    for (long i = 0; i < reads && failure == NULL; ++i) {
        int64_t start = now_ns();
        failure = read_once(bus, address, expected, count);
        samples[i] = now_ns() - start;
    }
    modbus_close(bus);
    modbus_free(bus);
    if (failure != NULL) {
        printf("error %s\n", failure);
    } else {
        printf("ok");
        for (long i = 0; i < reads; ++i) printf(" %lld", (long long)samples[i]);
        printf("\n");
    }
    free(samples);
}

int main(int argc, char **argv) {
    if (argc < 6 || argc - 5 > MAX_WORDS) {
        fprintf(stderr, "usage: %s PORT BAUD SLAVE_ID ADDRESS WORD...\n", argv[0]);
        return 2;
    }
    const char *port = argv[1];
    const int baud = atoi(argv[2]);
    const int slave = (int)strtol(argv[3], NULL, 0);
    const int address = (int)strtol(argv[4], NULL, 0);
    const int count = argc - 5;
    uint16_t expected[MAX_WORDS];
    for (int i = 0; i < count; ++i) expected[i] = (uint16_t)strtoul(argv[5 + i], NULL, 0);

    long reads = 0, warmup = 0;
    while (scanf("%ld %ld", &reads, &warmup) == 2) {
        run_block(port, baud, slave, address, expected, count, reads, warmup);
        fflush(stdout);
    }
    return 0;
}
