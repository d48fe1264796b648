// Binds an abstract socket name given on the command line, as a process of
// any user could bind the name of another process's claim, and holds it
// until its standard input closes.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(argv[1]);
    if (length + 1 > sizeof address.sun_path) return 2;
    memcpy(address.sun_path + 1, argv[1], length);
    int held = socket(AF_UNIX, SOCK_STREAM, 0);
    if (held < 0 || bind(held, reinterpret_cast<struct sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + length)) != 0) {
        perror("bind");
        return 1;
    }
    printf("bound as uid %d\n", static_cast<int>(getuid()));
    fflush(stdout);
    char rest[64];
    while (read(0, rest, sizeof rest) > 0) {
    }
    return 0;
}
