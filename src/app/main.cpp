#include "app/AppDelegate.h"

int main(int argc, char** argv) {
  k4::app::AppDelegate delegate;
  return delegate.run(argc, argv);
}
