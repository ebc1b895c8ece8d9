// The page's main store, made once when the module loads. Tests build their
// own from the class with a backend of their choosing.
import { backend } from "../backend";
import { AppState } from "./app-store.svelte";
import { soundPrefs, windowPrefs } from "./prefs.svelte";
import { toastState } from "./toast.svelte";
import { uiState } from "./ui.svelte";

export const appState = new AppState({ backend, ui: uiState, toasts: toastState, sounds: soundPrefs, windowPrefs });
