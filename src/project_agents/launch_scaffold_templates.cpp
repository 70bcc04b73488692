#include "project_agents/launch_scaffold.hpp"

// The six built-in scaffold templates. They are compiled in rather than read from disk so that
// the fallback scaffold works on a machine whose install is incomplete, and every run of it
// writes the same text.
namespace pelko::launch_scaffold {

namespace {

constexpr std::string_view LAUNCH = R"TPL(# Template: launch

For a launch challenge: shipping a product, a feature or a campaign by a date.
The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

Short and concrete: `«thing» Launch` — e.g. `Beta Launch`, `iOS App Launch`, `Campaign Launch`.

<!-- SECTION: project_name -->

Beta Launch

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence: what ships, to whom, by when. Dress with the user's exact target and date — e.g.
"Ship the private beta to our first 50 users by Aug 31."

## Outcome

- The observable end state — the metric that says "done"
- The artifact or release that exists at the end
- The decision the launch unlocks (go/no-go for GA, next campaign…)

## Plan

3–5 phases from now to the launch date, each with its rough week. This mirrors the milestone records
in the tracker.

<!-- SECTION: collection_slug -->

milestones

<!-- SECTION: collection_yaml -->

```yaml
name: Milestones
fields:
  - name: phase
    type: string
  - name: due
    type: date
  - name: owner
    type: string
  - name: status
    type: select
    required: true
    options:
      - { value: Not started }
      - { value: In progress }
      - { value: Done }
      - { value: Blocked }
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

all

<!-- SECTION: view_yaml -->

```yaml
type: table
name: All milestones
visibleFields: []
sort: { due: asc }
```

<!-- SECTION: records -->

```yaml
- phase: Feature freeze
  due: «week 1 date»
  owner: You
  status: In progress
  notes: Lock scope; no new features after this.
- phase: QA & hardening
  due: «week 2 date»
  owner: You
  status: Not started
  notes: Fix blockers, run the full test pass.
- phase: Marketing assets ready
  due: «week 2 date»
  owner: You
  status: Not started
  notes: Landing page, announcement copy, screenshots.
- phase: Beta invites sent
  due: «week 3 date»
  owner: You
  status: Not started
  notes: First cohort emailed, access provisioned.
- phase: Launch day
  due: «launch date»
  owner: You
  status: Not started
  notes: Ship, announce, monitor.
- phase: Post-launch review
  due: «launch date + 1 week»
  owner: You
  status: Not started
  notes: Metrics review and go/no-go for the next step.
```

<!-- SECTION: artifact -->

A **countdown launch dashboard**. Lead with a large-heavy KPI of the days left to launch, computed
from `$today` and the launch date; below it an `@Count` of Done milestones against the total and an
`@Count` of Blocked ones. The table reads the `milestones` collection under `Agent Assets/`, sorted
by due ascending, with the columns phase, due, owner and status. Optionally add a `BarChart` of
milestones per status. Addressing: the Query's `project` is the STORAGE project slug (the Space
holding this project's folder, the parent context of your working folder), and its `collection` is
`<final-project-slug>/Agent Assets/milestones`, where the final project slug is the slug the project
takes at its rename (queries resolve after the rename); use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Lock the launch date and the go/no-go criteria
- Draft the feature-freeze checklist and share it with the team
- Write the launch announcement and line up the channels
- Build the beta invite list and the first outreach message
- Schedule the post-launch review and define its success metric
```

<!-- SECTION: /END -->
)TPL";

constexpr std::string_view HIRING = R"TPL(# Template: hiring

For a hiring challenge: filling roles or building a team.
The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

`«role/team» Hiring` — e.g. `Eng Hiring`, `Sales Hiring`, `Nursing Team`.

<!-- SECTION: project_name -->

Hiring Plan

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence: which roles, how many, by when, and why now — e.g. "Hire 2 senior backend engineers
by end of Q3 to unblock the platform roadmap."

## Outcome

- Signed offers for the target roles
- A repeatable pipeline (sourcing → screening → close) you can reuse
- A ramp plan so new hires are productive fast

## Plan

The funnel stages and where effort goes first (sourcing, screening, closing). Mirrors the candidate
records.

<!-- SECTION: collection_slug -->

candidates

<!-- SECTION: collection_yaml -->

```yaml
name: Candidates
fields:
  - name: role
    type: string
  - name: stage
    type: select
    required: true
    options:
      - { value: Sourced }
      - { value: Screening }
      - { value: Interviewing }
      - { value: Offer }
      - { value: Hired }
      - { value: Passed }
  - name: owner
    type: string
  - name: next_step
    type: string
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

pipeline

<!-- SECTION: view_yaml -->

```yaml
type: table
name: Pipeline
visibleFields: []
sort: { stage: asc }
```

<!-- SECTION: records -->

```yaml
- role: «role» — Candidate A
  stage: Sourced
  owner: You
  next_step: Send the intro message
  notes: Found via referral / inbound.
- role: «role» — Candidate B
  stage: Screening
  owner: You
  next_step: Schedule the screening call
  notes: Looks strong on paper.
- role: «role» — Candidate C
  stage: Interviewing
  owner: You
  next_step: Book the technical round
  notes: Passed the screen.
- role: «role» — Candidate D
  stage: Interviewing
  owner: You
  next_step: Collect interviewer feedback
  notes: Final loop this week.
- role: «role» — Candidate E
  stage: Offer
  owner: You
  next_step: Send the offer letter
  notes: Verbal yes pending.
- role: «role» — Candidate F
  stage: Passed
  owner: You
  next_step: Send a kind decline
  notes: Not the right level.
```

<!-- SECTION: artifact -->

A **hiring pipeline board**. Show an `@Count` for each key stage: Screening, Interviewing and Offer.
The table reads `Agent Assets/candidates`, sorted by stage, with the columns role, stage, next_step
and owner. Optionally add a `BarChart` of candidates per stage. Addressing: the Query's `project` is
the STORAGE project slug (the Space holding this project's folder, the parent context of your
working folder), and its `collection` is `<final-project-slug>/Agent Assets/candidates`, where the
final project slug is the slug the project takes at its rename (queries resolve after the rename);
use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Write the role scorecard and must-have requirements
- Draft the outreach message and pick the first sourcing channels
- Build the interview loop and the questions for each round
- Set up the screening call template and schedule the first ones
- Define the offer range and the close plan
```

<!-- SECTION: /END -->
)TPL";

constexpr std::string_view SALES = R"TPL(# Template: sales

For a sales challenge: building a pipeline, closing deals, growing revenue.
The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

`«segment/quarter» Pipeline` — e.g. `Q3 Pipeline`, `Enterprise Deals`, `Outbound`.

<!-- SECTION: project_name -->

Sales Pipeline

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence: the revenue/deal target, the segment, and the window — e.g. "Close $120k of new ARR in
mid-market SaaS this quarter."

## Outcome

- Closed value against the target
- A qualified pipeline with clear next steps per deal
- A repeatable motion from prospect to close

## Plan

The stages from prospect to close and where to focus first. Mirrors the deal records.

<!-- SECTION: collection_slug -->

deals

<!-- SECTION: collection_yaml -->

```yaml
name: Deals
fields:
  - name: company
    type: string
  - name: value
    type: number
  - name: stage
    type: select
    required: true
    options:
      - { value: Prospect }
      - { value: Qualified }
      - { value: Proposal }
      - { value: Negotiation }
      - { value: Won }
      - { value: Lost }
  - name: owner
    type: string
  - name: close_date
    type: date
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

all

<!-- SECTION: view_yaml -->

```yaml
type: table
name: All deals
visibleFields: []
sort: { value: desc }
```

<!-- SECTION: records -->

```yaml
- company: «segment» prospect A
  value: 40000
  stage: Prospect
  owner: You
  close_date: «week 4 date»
  notes: Inbound lead, not yet qualified.
- company: «segment» prospect B
  value: 25000
  stage: Qualified
  owner: You
  close_date: «week 3 date»
  notes: Discovery done, pain confirmed.
- company: «segment» prospect C
  value: 60000
  stage: Proposal
  owner: You
  close_date: «week 3 date»
  notes: Proposal sent, awaiting review.
- company: «segment» prospect D
  value: 30000
  stage: Negotiation
  owner: You
  close_date: «week 2 date»
  notes: Negotiating terms.
- company: «segment» prospect E
  value: 20000
  stage: Won
  owner: You
  close_date: «last week date»
  notes: Signed.
- company: «segment» prospect F
  value: 15000
  stage: Lost
  owner: You
  close_date: «last week date»
  notes: Went with a competitor.
```

<!-- SECTION: artifact -->

A **pipeline value dashboard**. Show an `@Sum` of `value` across the open stages (the weighted
pipeline), an `@Sum` of the Won value and an `@Count` of deals per stage. The table reads
`Agent Assets/deals`, sorted by value descending, with the columns company, value, stage and
close_date. Optionally add a `BarChart` of the total value per stage. Addressing: the Query's
`project` is the STORAGE project slug (the Space holding this project's folder, the parent context
of your working folder), and its `collection` is `<final-project-slug>/Agent Assets/deals`, where the
final project slug is the slug the project takes at its rename (queries resolve after the rename);
use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Build the target account list and prioritize the top 10
- Write the outreach sequence and the first-touch message
- Define the qualification criteria and the discovery questions
- Draft the proposal template and the pricing tiers
- Set the weekly pipeline review and the forecast
```

<!-- SECTION: /END -->
)TPL";

constexpr std::string_view CONTENT = R"TPL(# Template: content

For a content challenge: publishing on a cadence and growing an audience.
The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

`«theme» Content` or `Content Engine` — e.g. `Newsletter`, `Content Engine`, `YouTube Channel`.

<!-- SECTION: project_name -->

Content Engine

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence: what you publish, where, how often, and the audience/outcome — e.g. "Publish a weekly
newsletter to grow to 1,000 subscribers this quarter."

## Outcome

- A filled calendar the pipeline runs on
- A steady publishing cadence
- The audience metric that means it's working

## Plan

The pipeline from idea to published, and the cadence. Mirrors the content records.

<!-- SECTION: collection_slug -->

content

<!-- SECTION: collection_yaml -->

```yaml
name: Content
fields:
  - name: piece
    type: string
  - name: channel
    type: select
    required: true
    options:
      - { value: Blog }
      - { value: Newsletter }
      - { value: LinkedIn }
      - { value: X }
      - { value: YouTube }
      - { value: Podcast }
  - name: status
    type: select
    required: true
    options:
      - { value: Idea }
      - { value: Drafting }
      - { value: Review }
      - { value: Scheduled }
      - { value: Published }
  - name: owner
    type: string
  - name: publish_date
    type: date
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

calendar

<!-- SECTION: view_yaml -->

```yaml
type: table
name: Calendar
visibleFields: []
sort: { publish_date: asc }
```

<!-- SECTION: records -->

```yaml
- piece: «on-theme piece title 1»
  channel: Newsletter
  status: Published
  owner: You
  publish_date: «last week date»
  notes: First issue out.
- piece: «on-theme piece title 2»
  channel: Newsletter
  status: Scheduled
  owner: You
  publish_date: «week 1 date»
  notes: Drafted and queued.
- piece: «on-theme piece title 3»
  channel: Blog
  status: Review
  owner: You
  publish_date: «week 1 date»
  notes: In review.
- piece: «on-theme piece title 4»
  channel: LinkedIn
  status: Drafting
  owner: You
  publish_date: «week 2 date»
  notes: Draft in progress.
- piece: «on-theme piece title 5»
  channel: Newsletter
  status: Idea
  owner: You
  publish_date: «week 2 date»
  notes: Outline only.
- piece: «on-theme piece title 6»
  channel: Blog
  status: Idea
  owner: You
  publish_date: «week 3 date»
  notes: Backlog.
```

<!-- SECTION: artifact -->

A **content calendar dashboard**. Show an `@Count` for each status: Drafting, Scheduled and
Published. The table reads `Agent Assets/content`, sorted by publish_date ascending, with the
columns piece, channel, status and publish_date. Optionally add a `BarChart` of pieces per channel.
Addressing: the Query's `project` is the STORAGE project slug (the Space holding this project's
folder, the parent context of your working folder), and its `collection` is
`<final-project-slug>/Agent Assets/content`, where the final project slug is the slug the project
takes at its rename (queries resolve after the rename); use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Lock the publishing cadence and the primary channel
- Brainstorm the first 10 piece ideas and pick this month's
- Draft the first piece end to end
- Build the review and approval checklist before publishing
- Set the recurring content planning slot
```

<!-- SECTION: /END -->
)TPL";

constexpr std::string_view OPS = R"TPL(# Template: ops

For an operations challenge: running or fixing a process, or making something more reliable.
The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

`«process» Ops` — e.g. `Support Ops`, `Reliability`, `Onboarding Ops`.

<!-- SECTION: project_name -->

Ops Improvements

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence: the process to run or fix, and what "healthy" looks like — e.g. "Cut support first-
response time under 2 hours by fixing the triage process."

## Outcome

- Fewer/less-severe recurring issues
- A documented process with a clear owner per step
- The metric that tells you it's healthy

## Plan

The issues to tackle first, ordered by severity/impact. Mirrors the issue records.

<!-- SECTION: collection_slug -->

issues

<!-- SECTION: collection_yaml -->

```yaml
name: Issues
fields:
  - name: process
    type: string
  - name: issue
    type: string
  - name: severity
    type: select
    required: true
    options:
      - { value: Low }
      - { value: Medium }
      - { value: High }
      - { value: Critical }
  - name: owner
    type: string
  - name: status
    type: select
    required: true
    options:
      - { value: Open }
      - { value: In progress }
      - { value: Resolved }
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

all

<!-- SECTION: view_yaml -->

```yaml
type: table
name: All issues
visibleFields: []
sort: { severity: desc }
```

<!-- SECTION: records -->

```yaml
- process: «process area 1»
  issue: «concrete bottleneck 1»
  severity: Critical
  owner: You
  status: In progress
  notes: Biggest pain, fix first.
- process: «process area 1»
  issue: «concrete bottleneck 2»
  severity: High
  owner: You
  status: Open
  notes: Frequent, high impact.
- process: «process area 2»
  issue: «concrete bottleneck 3»
  severity: High
  owner: You
  status: Open
  notes: Recurring.
- process: «process area 2»
  issue: «concrete bottleneck 4»
  severity: Medium
  owner: You
  status: Open
  notes: Annoying but survivable.
- process: «process area 3»
  issue: «concrete bottleneck 5»
  severity: Medium
  owner: You
  status: Resolved
  notes: Already handled — kept for the record.
- process: «process area 3»
  issue: «concrete bottleneck 6»
  severity: Low
  owner: You
  status: Open
  notes: Nice-to-fix later.
```

<!-- SECTION: artifact -->

An **ops health dashboard**. Show an `@Count` of Open issues and an `@Count` of Critical/High
severity ones. The table reads `Agent Assets/issues`, sorted by severity descending, with the
columns process, issue, severity and status. Optionally add a `BarChart` of issues per severity.
Addressing: the Query's `project` is the STORAGE project slug (the Space holding this project's
folder, the parent context of your working folder), and its `collection` is
`<final-project-slug>/Agent Assets/issues`, where the final project slug is the slug the project
takes at its rename (queries resolve after the rename); use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Map the current process end to end and mark the pain points
- Fix the highest-severity issue first
- Write the runbook for the recurring problem
- Define the metric that tells you the process is healthy
- Set the weekly ops review
```

<!-- SECTION: /END -->
)TPL";

constexpr std::string_view GENERIC = R"TPL(# Template: generic

For any challenge that fits none of the other five, and the fallback for a missing or unrecognised
category. The section contract every template follows is described in `../README.md`.

<!-- SECTION: naming_hint -->

A short concrete name from the user's own words — e.g. `Q3 Plan`, `Move Offices`, `Fitness Goal`.

<!-- SECTION: project_name -->

My First Project

<!-- SECTION: overview -->

# «Project name» — Overview

## Goal

One sentence in the user's own framing: what they're trying to achieve and by when.

## Outcome

- The observable end state that means done
- What exists / is true when they've succeeded
- The decision or next step it unlocks

## Plan

The 3–5 concrete moves from here to there. Mirrors the item records.

<!-- SECTION: collection_slug -->

items

<!-- SECTION: collection_yaml -->

```yaml
name: Items
fields:
  - name: item
    type: string
  - name: status
    type: select
    required: true
    options:
      - { value: To do }
      - { value: In progress }
      - { value: Done }
      - { value: Blocked }
  - name: owner
    type: string
  - name: due
    type: date
  - name: notes
    type: longtext
```

<!-- SECTION: view_slug -->

all

<!-- SECTION: view_yaml -->

```yaml
type: table
name: All items
visibleFields: []
sort: { due: asc }
```

<!-- SECTION: records -->

```yaml
- item: «first concrete move»
  status: In progress
  owner: You
  due: «week 1 date»
  notes: Started.
- item: «second concrete move»
  status: To do
  owner: You
  due: «week 1 date»
  notes: ""
- item: «third concrete move»
  status: To do
  owner: You
  due: «week 2 date»
  notes: ""
- item: «fourth concrete move»
  status: To do
  owner: You
  due: «week 2 date»
  notes: ""
- item: «fifth concrete move»
  status: Blocked
  owner: You
  due: «week 3 date»
  notes: Waiting on a dependency.
- item: «sixth concrete move»
  status: To do
  owner: You
  due: «week 3 date»
  notes: ""
```

<!-- SECTION: artifact -->

A **progress dashboard**. Show an `@Count` of Done items against the total and an `@Count` of
Blocked ones. The table reads `Agent Assets/items`, sorted by due ascending, with the columns item,
status, owner and due. Optionally add a `BarChart` of items per status. Addressing: the Query's
`project` is the STORAGE project slug (the Space holding this project's folder, the parent context
of your working folder), and its `collection` is `<final-project-slug>/Agent Assets/items`, where
the final project slug is the slug the project takes at its rename (queries resolve after the
rename); use the exact field names above.

<!-- SECTION: tasks -->

```yaml
- Break the goal into its first concrete milestones
- Do the single highest-impact first move
- Identify what could block you and how to de-risk it
- Set the checkpoint to review progress
- Decide what done means and how you'll know
```

<!-- SECTION: /END -->
)TPL";

}  // namespace

std::string_view template_text(std::string_view category) {
    if (category == "launch") return LAUNCH;
    if (category == "hiring") return HIRING;
    if (category == "sales") return SALES;
    if (category == "content") return CONTENT;
    if (category == "ops") return OPS;
    return GENERIC;
}

}  // namespace pelko::launch_scaffold
