// Which sanitizer the program is built with, the same way for gcc (which
// defines __SANITIZE_THREAD__) and clang (which answers __has_feature).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define OLMAR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OLMAR_THREAD_SANITIZER 1
#endif
#endif
#ifndef OLMAR_THREAD_SANITIZER
#define OLMAR_THREAD_SANITIZER 0
#endif
