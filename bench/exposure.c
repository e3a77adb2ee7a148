/* exposure: how long a program leaves an exposed part of its window
 * unpainted, seen from outside, as a window manager sees it.
 *
 *	exposure X Y WIDTH HEIGHT
 *
 * The rectangle (root coordinates) must be a part of the program's window
 * that shows more than the window's background, such as a line of text.
 * The program takes a picture of it, writes "ready" and then, until its
 * standard input ends, exposes it again and again: it maps a window of its
 * own over the rectangle (override-redirect, so that no window manager
 * frames or delays it), unmaps it at once, and polls the screen until the
 * rectangle shows the picture again.  Without a compositor the X server
 * fills an uncovered area with the window's background at once; the text
 * comes back only when the program that owns the window draws it, which it
 * does only while it handles its events.  Between two exposures it waits a
 * random 10-30 ms, so that exposures fall at every moment of the other
 * program's work.
 *
 * At the end it writes one line per exposure: when the area was uncovered
 * (microseconds of the real-time clock, as Tcl's "clock microseconds") and
 * how long it stayed unpainted (microseconds).  It fails with status 1 when
 * the display cannot be opened or an area stays unpainted for a minute. */

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

/* Exposures of the longest run the benchmark makes fit easily. */
#define MAX_EXPOSURES 100000

static long long microsecondsOf(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void sleepMicroseconds(long micros) {
    struct timespec pause = {micros / 1000000, (micros % 1000000) * 1000};
    nanosleep(&pause, NULL);
}

/* Whether standard input has ended (or failed); never blocks. */
static int inputEnded(void) {
    struct pollfd input = {0, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
        return 0;
    char buffer[256];
    return read(0, buffer, sizeof buffer) <= 0;
}

typedef struct {
    Display *display;
    Window root;
    int x, y;
    unsigned width, height;
    XImage *picture;
} Area;

/* Whether the area on screen shows the picture taken at the start. */
static int showsPicture(const Area *area) {
    XImage *now = XGetImage(area->display, area->root, area->x, area->y,
                            area->width, area->height, AllPlanes, ZPixmap);
    if (now == NULL)
        return 0;
    size_t bytes = (size_t)now->bytes_per_line * now->height;
    int same = now->bytes_per_line == area->picture->bytes_per_line &&
               memcmp(now->data, area->picture->data, bytes) == 0;
    XDestroyImage(now);
    return same;
}

/* Covers the area and uncovers it; returns the real time of the uncovering
 * and stores in *unpainted how long the area took to show the picture again,
 * or -1 after a minute. */
static long long exposeOnce(const Area *area, Window cover, long long *unpainted) {
    XMapRaised(area->display, cover);
    XSync(area->display, False);
    XUnmapWindow(area->display, cover);
    XSync(area->display, False);
    long long uncovered = microsecondsOf(CLOCK_REALTIME);
    long long start = microsecondsOf(CLOCK_MONOTONIC);
    for (;;) {
        if (showsPicture(area)) {
            *unpainted = microsecondsOf(CLOCK_MONOTONIC) - start;
            return uncovered;
        }
        if (microsecondsOf(CLOCK_MONOTONIC) - start > 60 * 1000000LL) {
            *unpainted = -1;
            return uncovered;
        }
        sleepMicroseconds(500);
    }
}

int main(int argc, char *argv[]) {
    if (argc != 5) {
        fprintf(stderr, "usage: exposure x y width height\n");
        return 2;
    }
    Area area;
    area.display = XOpenDisplay(NULL);
    if (area.display == NULL) {
        fprintf(stderr, "exposure: cannot open the display\n");
        return 1;
    }
    area.root = DefaultRootWindow(area.display);
    area.x = atoi(argv[1]);
    area.y = atoi(argv[2]);
    area.width = (unsigned)atoi(argv[3]);
    area.height = (unsigned)atoi(argv[4]);
    area.picture = XGetImage(area.display, area.root, area.x, area.y, area.width,
                             area.height, AllPlanes, ZPixmap);
    if (area.picture == NULL) {
        fprintf(stderr, "exposure: cannot read the area\n");
        return 1;
    }

    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(area.display, DefaultScreen(area.display));
    Window cover = XCreateWindow(area.display, area.root, area.x, area.y, area.width,
                                 area.height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                 &attributes);

    static long long uncovered[MAX_EXPOSURES];
    static long long unpainted[MAX_EXPOSURES];
    int count = 0;
    srand((unsigned)getpid());
    printf("ready\n");
    fflush(stdout);
    while (!inputEnded() && count < MAX_EXPOSURES) {
        uncovered[count] = exposeOnce(&area, cover, &unpainted[count]);
        if (unpainted[count++] < 0) {
            fprintf(stderr, "exposure: the area stayed unpainted for a minute\n");
            return 1;
        }
        sleepMicroseconds(10000 + rand() % 20000);
    }
    for (int i = 0; i < count; ++i)
        printf("%lld %lld\n", uncovered[i], unpainted[i]);
    XCloseDisplay(area.display);
    return 0;
}
