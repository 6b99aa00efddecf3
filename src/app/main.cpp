// quillora-piano-host: hosts a piano instrument for a parent process.
#include "frontend/commands.hpp"

int main(int argc, char** argv) {
    return quillora::runMain(argc, argv);
}
