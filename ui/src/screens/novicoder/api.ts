// The guided flow's calls.

import { getApiBase, postLlmJson } from "../../client/api";
import { p } from "../../client/endpoints";
import { readNoviCoderTurn } from "./records";

// The novicoder conversation turn: the language-model JSON call with its own time-out. The turn's
// body and answer are the conversation's own documents, read by the guided flow.
export const sendNoviCoderTurn = async (body: object, signal?: AbortSignal) =>
  readNoviCoderTurn(await postLlmJson((await getApiBase()) + p("/llm/novi-coder"), body, signal));
