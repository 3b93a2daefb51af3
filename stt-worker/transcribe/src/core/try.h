// Early return of the first failing status, for readers that run a list of steps.
#pragma once

#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)
