#include "process/start.h"

#include <fcntl.h>
#include <unistd.h>

void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // open takes the lowest free number: the closed one.
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            _exit(1);
        }
    }
}
