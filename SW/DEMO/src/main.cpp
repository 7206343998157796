// Velmar: the operator's dialog program for the data-acquisition board.
#include "velmar_app.hpp"

int main(int argc, char** argv) {
  CVelmarApp app(argc, argv);
  app.InitInstance();
  return 0;
}
