import { render } from "preact";
import "./styles.css";
import { pickLocale, setLocale } from "./i18n";
import { App } from "./components/App";
import { initialSession, openSession, refreshSessions } from "./store";

const lang = pickLocale(navigator.languages?.length ? navigator.languages : [navigator.language]);
setLocale(lang);
document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";

const first = initialSession();
const url = new URL(location.href);
if (url.searchParams.get("s") !== first) {
  url.searchParams.set("s", first);
  history.replaceState({ s: first }, "", url);
}
void openSession(first, false);
void refreshSessions();

render(<App />, document.getElementById("app")!);
performance.mark("corvane-ready");
