/* A Modbus RTU responder on a pseudo-terminal, for the register round-trip benchmark.
 *
 * It makes a pty, sets its terminal raw, prints the terminal's path on stdout and then answers
 * "read input registers" (function 4) and the two writes (functions 6 and 16) for one slave id
 * until stdin closes. Input register `text_address` onwards hold a text, two 8-bit characters per
 * register with the high byte first, as a hand stores its firmware version; every other register
 * reads 0. A write is confirmed as Modbus confirms it (the echo of a single write, the address and
 * count of a multiple one) and changes nothing. Any other function gets the "illegal function"
 * exception, requests to other slave ids get no reply, and a frame whose CRC does not match is
 * dropped one byte at a time until the stream lines up again.
 *
 * It keeps its own descriptor of the terminal open, so that clients may open and close the port
 * in turn without the master side seeing a hang-up in between.
 *
 * Usage: rtu_responder SLAVE_ID TEXT_ADDRESS TEXT
 */
#define _DEFAULT_SOURCE /* cfmakeraw */
#define _XOPEN_SOURCE 600 /* posix_openpt, grantpt, unlockpt, ptsname */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "modbus_crc.h"

enum { REQUEST_LENGTH = 8, MAX_READ_COUNT = 125, TEXT_REGISTERS = 10 };

/* The length of the request that starts `frame` once `available` bytes are there: 8, or for a
 * multiple write 9 plus its byte count; 0 while its header is not there yet. */
static size_t request_length(const uint8_t *frame, size_t available) {
    if (available < 2) return 0;
    if (frame[1] != 16) return REQUEST_LENGTH;
    if (available < 7) return 0;
    return 9 + (size_t)frame[6];
}

static void put_crc(uint8_t *frame, size_t length) {
    uint16_t crc = crc16(frame, length);
    frame[length] = crc & 0xFF;
    frame[length + 1] = crc >> 8;
}

static int write_all(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd out = {fd, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

static uint16_t text_words[TEXT_REGISTERS];
static unsigned text_address;

static uint16_t input_register(unsigned address) {
    if (address >= text_address && address < text_address + TEXT_REGISTERS)
        return text_words[address - text_address];
    return 0;
}

/* The reply to one request with a good CRC; its length, 0 for none. */
static size_t reply_to(const uint8_t *request, uint8_t slave, uint8_t *reply) {
    if (request[0] != slave) return 0;
    reply[0] = slave;
    if (request[1] == 6 || request[1] == 16) {
        memcpy(reply + 1, request + 1, 5); /* function, address, value or count */
        put_crc(reply, 6);
        return 8;
    }
    if (request[1] != 4) {
        reply[1] = request[1] | 0x80;
        reply[2] = 1;
        put_crc(reply, 3);
        return 5;
    }
    unsigned address = (unsigned)request[2] << 8 | request[3];
    unsigned count = (unsigned)request[4] << 8 | request[5];
    if (count == 0 || count > MAX_READ_COUNT || address + count > 0x10000) {
        reply[1] = 0x84;
        reply[2] = 3;
        put_crc(reply, 3);
        return 5;
    }
    reply[1] = 4;
    reply[2] = (uint8_t)(2 * count);
    for (unsigned i = 0; i < count; ++i) {
        uint16_t word = input_register(address + i);
        reply[3 + 2 * i] = word >> 8;
        reply[4 + 2 * i] = word & 0xFF;
    }
    put_crc(reply, 3 + 2 * count);
    return 5 + 2 * count;
}

static int open_raw_pty(int *terminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    *terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (*terminal < 0) return -1;
    struct termios tio;
    if (tcgetattr(*terminal, &tio) != 0) return -1;
    cfmakeraw(&tio);
    if (tcsetattr(*terminal, TCSANOW, &tio) != 0) return -1;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SLAVE_ID TEXT_ADDRESS TEXT\n", argv[0]);
        return 2;
    }
    const uint8_t slave = (uint8_t)strtoul(argv[1], NULL, 0);
    text_address = (unsigned)strtoul(argv[2], NULL, 0);
    char text[2 * TEXT_REGISTERS] = {0}; /* padded with NULs, not terminated when full */
    const size_t length = strlen(argv[3]);
    memcpy(text, argv[3], length < sizeof text ? length : sizeof text);
    for (int i = 0; i < TEXT_REGISTERS; ++i)
        text_words[i] = (uint16_t)((uint8_t)text[2 * i] << 8 | (uint8_t)text[2 * i + 1]);

    int terminal = -1;
    int master = open_raw_pty(&terminal);
    if (master < 0) {
        perror("rtu_responder: pty");
        return 1;
    }
    printf("%s\n", ptsname(master));
    fflush(stdout);

    uint8_t buffer[4096];
    size_t filled = 0;
    uint8_t reply[5 + 2 * MAX_READ_COUNT];
    struct pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            perror("rtu_responder: poll");
            return 1;
        }
        if (fds[1].revents) return 0; /* the benchmark closed our stdin: done */
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = read(master, buffer + filled, sizeof buffer - filled);
        if (n <= 0) continue;
        filled += (size_t)n;
        size_t start = 0;
        for (;;) {
            const uint8_t *frame = buffer + start;
            const size_t length = request_length(frame, filled - start);
            if (length == 0 || filled - start < length) break;
            uint16_t crc = crc16(frame, length - 2);
            if (frame[length - 2] != (crc & 0xFF) || frame[length - 1] != (crc >> 8)) {
                ++start;
                continue;
            }
            size_t reply_length = reply_to(frame, slave, reply);
            if (reply_length > 0 && write_all(master, reply, reply_length) != 0) {
                perror("rtu_responder: write");
                return 1;
            }
            start += length;
        }
        memmove(buffer, buffer + start, filled - start);
        filled -= start;
        if (filled == sizeof buffer) filled = 0;
    }
}
