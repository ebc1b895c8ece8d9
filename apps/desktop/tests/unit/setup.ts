// The page's backend starts loading the demo's code in the background as soon as it is
// imported. The files share one worker's modules, so that load would otherwise run inside
// whichever test first imports the backend, often under a fake clock, and a load that fails
// there stays failed for every later file. Loading the demo before any test runs leaves the
// background load nothing to fetch.
import "../../src/lib/mock/backend";
