/* A network printer for benchmarks: accepts on ADDRESS:PORT, reads every
   connection to its end and throws the bytes away. One thread, epoll. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* argv[1] is the IPv4 address and argv[2] the port; fewer than two arguments give exit status 2. */
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (bind(l, (struct sockaddr*)&a, sizeof a) || listen(l, 4096)) {
    perror("listen");
    return 1;
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  static char buf[65536];
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == l) {
        int c;
        /* Level-triggered epoll: accepting until accept4 fails empties the whole backlog on one
           wake-up, and nonblocking sockets keep the single thread from stalling in a read. */
        while ((c = accept4(l, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      ssize_t r;
      while ((r = read(fd, buf, sizeof buf)) > 0) {
      }
      /* End of stream (0) or any error but EAGAIN closes the socket, which also drops it from the
         epoll set; EAGAIN leaves it registered for more data. */
      if (r == 0 || (r < 0 && errno != EAGAIN)) close(fd);
    }
  }
}
