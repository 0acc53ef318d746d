// The language model's answers as restricted Markdown. Plain CommonMark, raw HTML skipped (a
// block of HTML, a script with its content included, never reaches the page), then sanitised to
// a short list of elements: any other element is dropped and its text kept, a link keeps only an
// address of a known safe scheme (or a relative one), a code element only its language class.
// Links never navigate the page: they go to the shell's link opener.

import type { MouseEvent } from "react";
import Markdown from "react-markdown";
import rehypeSanitize, { type Options as SanitizeSchema } from "rehype-sanitize";
import { shellOpen } from "../../client/api";
import { cn } from "../cn";

const ALLOWED = ["p", "strong", "em", "code", "pre", "ul", "ol", "li", "blockquote", "a", "br", "h3", "h4", "h5", "h6", "hr"];

export const ANSWER_SCHEMA: SanitizeSchema = {
  tagNames: ALLOWED,
  attributes: { a: ["href"], code: [["className", /^language-./]] },
  protocols: { href: ["http", "https", "irc", "ircs", "mailto", "xmpp"] },
  strip: ["script"],
  clobberPrefix: "",
  ancestors: {},
  required: {},
};

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string | undefined) {
  event.preventDefault();
  if (!href) return;
  shellOpen(href).catch((failure) => console.error("could not open link", failure));
}

export function SafeMarkdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={cn("space-y-2 break-words text-sm [&_ol]:list-decimal [&_ol]:pl-5 [&_ul]:list-disc [&_ul]:pl-5", className)}>
      <Markdown
        skipHtml
        rehypePlugins={[[rehypeSanitize, ANSWER_SCHEMA]]}
        components={{
          a: ({ href, children }) => (
            <a
              href={href}
              className="text-primary underline underline-offset-2"
              onClick={(event) => openLink(event, href)}
              onAuxClick={(event) => event.preventDefault()}
            >
              {children}
            </a>
          ),
          pre: ({ children }) => <pre className="overflow-x-auto rounded bg-muted p-2 text-xs">{children}</pre>,
          code: ({ className: language, children }) => (
            <code className={cn(language, !language && "rounded bg-muted px-1 py-0.5 font-mono text-xs")}>{children}</code>
          ),
        }}
      >
        {text}
      </Markdown>
    </div>
  );
}
