// The parts of a step's results that answer back: the clarifying questions' options, which
// become the session's answers, and the decision fork, whose choice is sent as the next message.

import { useState } from "react";
import { Badge, Card } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import type { DecisionFork as Fork, ModelQuestion } from "./records";
import { activate } from "./resultParts";
import { useNoviCoderSession } from "./sessionStore";

export function ClarifyingQuestions({ questions }: { questions: ModelQuestion[] }) {
  const answers = useNoviCoderSession((s) => s.clarifyingAnswers);
  const setAnswer = useNoviCoderSession((s) => s.setClarifyingAnswer);
  return (
    <div className="space-y-2">
      {questions.map((q, i) => {
        const question = q.question;
        const options = q.options;
        return (
          <Card key={`${question}-${i}`} className="space-y-1 p-3">
            <p className="text-sm font-medium">{question}</p>
            {q.why !== null && <p className="text-xs text-muted-foreground">{q.why}</p>}
            {options.length === 0 ? (
              <p className="text-xs italic text-muted-foreground">Type your answer in the box below.</p>
            ) : (
              <div className="flex flex-wrap gap-1" role="group" aria-label={question}>
                {options.map((option) => {
                  const picked = answers[question] === option;
                  return (
                    <Badge
                      key={option}
                      role="button"
                      tabIndex={0}
                      aria-pressed={picked}
                      variant={picked ? "default" : "outline"}
                      className="cursor-pointer"
                      onClick={() => setAnswer(question, option)}
                      onKeyDown={(event) => activate(event, () => setAnswer(question, option))}
                    >
                      {option}
                    </Badge>
                  );
                })}
              </div>
            )}
          </Card>
        );
      })}
    </div>
  );
}

export function DecisionFork({ fork, interactive }: { fork: Fork; interactive: boolean }) {
  const [selected, setSelected] = useState<string | null>(null);
  const streaming = useNoviCoderSession((s) => s.isStreaming);
  const send = useNoviCoderSession((s) => s.sendMessage);
  const question = fork.question;
  return (
    <Card className="space-y-2 border-amber-300 p-3">
      <h4 className="text-sm font-semibold">Decision required</h4>
      <p className="text-sm">{question}</p>
      {fork.context !== null && <p className="text-xs text-muted-foreground">{fork.context}</p>}
      <div className="grid gap-2 sm:grid-cols-2">
        {fork.options.map((option, i) => {
          const choice = option.choice;
          const body = (
            <>
              <p className="font-medium">{choice}</p>
              <p className="text-xs text-green-700">Optimizes: {option.optimizes_for}</p>
              <p className="text-xs text-red-700">Trades: {option.trades_away}</p>
            </>
          );
          return interactive ? (
            <div
              key={`${choice}-${i}`}
              role="button"
              tabIndex={0}
              aria-pressed={selected === choice}
              onClick={() => setSelected(choice)}
              onKeyDown={(event) => activate(event, () => setSelected(choice))}
              className={cn("cursor-pointer rounded-md border p-2 text-sm", selected === choice && "border-primary ring-2 ring-primary")}
            >
              {body}
            </div>
          ) : (
            <div key={`${choice}-${i}`} className="rounded-md border p-2 text-sm">
              {body}
            </div>
          );
        })}
      </div>
      {interactive && (
        <Button size="sm" disabled={selected === null || streaming} onClick={() => selected && void send(`For "${question}", go with: ${selected}.`)}>
          Use this choice
        </Button>
      )}
    </Card>
  );
}
