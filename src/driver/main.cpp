// main.cpp: the vorlix program.
#include "driver/driver.h"

int main(int argc, char** argv) {
    return vorlix_main(argc, argv);
}
