/*
 * Program entry point: passes the arguments to tarvic_main and returns its status.
 */
#include "shell.h"

int main(int argc, char **argv)
{
    return tarvic_main(argc, argv);
}
