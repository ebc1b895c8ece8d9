// The image shown full-window. Kept outside the rows, which come and go as
// the list scrolls; the message list closes it when it goes.
import type { Attachment } from "../../lib/types";

class LightboxState {
  attachment = $state.raw<Attachment | null>(null);
}

export const lightbox = new LightboxState();
