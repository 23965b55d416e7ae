// The cascade's arithmetic and its built-in networks.
#include <gtest/gtest.h>
