#include "app/app.h"

int main(int argc, char** argv) { return quelta::app::runMain(argc, argv); }
