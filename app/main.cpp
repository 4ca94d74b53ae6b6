// The kova executable: everything happens in run().
#include "kova/app/run.hpp"

int main() { return kova::app::run(); }
