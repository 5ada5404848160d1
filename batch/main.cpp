// tlxbatch: updates the Tolvex devices on many ports at once.
#include "batch/batch.h"

int main(int argc, char** argv)
{
    return BatchMain(argc, argv);
}
