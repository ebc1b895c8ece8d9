#include "app.hpp"

int main(int argc, char** argv) {
    kestro_desktop::run(argc, argv);
}
