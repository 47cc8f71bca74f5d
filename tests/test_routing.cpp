#include "activation.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
