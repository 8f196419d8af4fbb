/*
 * Configures the heap before the delegate exists, then runs the application.
 */
#include "app/AppDelegate.h"
#include "platform/HeapRelease.h"

int main(int argc, char** argv) {
  k4::configureHeap();
  k4::app::AppDelegate delegate;
  return delegate.run(argc, argv);
}
