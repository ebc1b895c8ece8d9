// The one voice member being dragged on the page, shared by every voice row.
import type { VoiceDragRecord } from "./rules";

export const voiceDrag = $state<{ record: VoiceDragRecord | null }>({ record: null });
