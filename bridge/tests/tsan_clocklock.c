// Linked into the ThreadSanitizer build only. TSan does not intercept
// pthread_mutex_clocklock, which std::timed_mutex's timed waits call, so it
// never sees those locks taken: it reports their unlock as a fault and misses
// the order they impose. This definition takes the place of glibc's and waits
// through pthread_mutex_timedlock, which TSan does intercept.
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  // The same time left, as a deadline on the real-time clock.
  struct timespec now_clock, now_real;
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left = (long long)(deadline->tv_sec - now_clock.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now_clock.tv_nsec);
  if (left < 0) left = 0;
  long long at = (long long)now_real.tv_sec * 1000000000LL + now_real.tv_nsec + left;
  struct timespec real_deadline = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
