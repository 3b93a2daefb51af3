// Registers the test-only family before the worker's main runs.
#include "test_family.h"

namespace {
const bool registered = (tolva::test::register_test_family(), true);
} // namespace
