import { render } from "preact";
import { installEventReceiver } from "./bridge";
import "./style.css";
import { App } from "./ui/App";
import { Shell } from "./ui/shell";

installEventReceiver();
render(<App shell={new Shell()} />, document.getElementById("app")!);
