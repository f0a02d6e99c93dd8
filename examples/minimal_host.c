/* The smallest host: records two seconds of a moving gradient to the file named on
 * the command line. Build: cc minimal_host.c $(pkg-config --cflags --libs sorvane) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <sorvane.h>

enum { WIDTH = 640, HEIGHT = 480, FPS = 30, SECONDS = 2 };

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    unsigned char* image = malloc(WIDTH * HEIGHT * 4);
    if (!image || !Init(argv[1], WIDTH, HEIGHT, 4, 0, FPS, "", false)) return 3;
    for (int n = 0; n < FPS * SECONDS; ++n) {
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x) {
                unsigned char* p = image + (y * WIDTH + x) * 4;
                p[0] = (unsigned char)(x + 4 * n);
                p[1] = (unsigned char)y;
                p[2] = (unsigned char)(128 + n);
                p[3] = 255;
            }
        SendImg(image); /* any rate works; the library samples at FPS */
        sleep_ms(1000 / FPS);
    }
    Stop();
    while (!IsDone()) sleep_ms(20);
    free(image);
    return 0;
}
